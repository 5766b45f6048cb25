// The pins as the model assembles them: kept in the model's store, and dropped with a host that is no longer
// paired.
#include "Client/Features/Apps/PinStore.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Base/Json.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace {

struct PinWiring : ModelFixture {};

} // namespace

TEST_F(PinWiring, AForgottenHostTakesItsPinsAlong) {
    auto model = start();
    const auto studio = host("Studio", 1);
    const auto den = host("Den", 2);
    model->savedHosts()->setPaired({studio, den});
    run();
    const InstalledApp editor{"id", "Editor", "org.example.Editor", "/e.desktop", "k"};
    model->pins()->update([&](AppPins& pins) {
        pins.pin(editor, studio.id(), {});
        pins.pin(editor, den.id(), {});
    });
    EXPECT_TRUE(store->contains(PinStore::key));

    model->savedHosts()->setPaired({den});
    run();
    EXPECT_TRUE(model->pins()->all().pins(studio.id()).empty());
    EXPECT_EQ(model->pins()->all().pins(den.id()).size(), 1u);
    const auto stored = AppPins::fromJson(store->object(PinStore::key));
    EXPECT_EQ(stored, model->pins()->all());
}
